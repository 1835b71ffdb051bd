#pragma once

class QWidget;

namespace vlm {

// The console's help pages: HTML files in the folder "help" beside the program,
// "index.html" being the contents and "<context>.html" the page of a window's help
// context number. Opened in the desktop's browser.
bool HelpAvailable();
// Opens the page of a context (the contents when the context has no page of its own).
void ShowHelp(int aContext);
void ShowHelpContents();

}  // namespace vlm
