# The project's warning set as one interface target, vlm_warnings. The top-level
# CMakeLists links it into every target it and its subfolders create (link_libraries), so
# a new library or test program gets it without a line of its own.
#
# Third-party headers do not warn: every dependency is an imported target or lives in
# /usr/include, so its include folders are passed as system folders (-isystem).
#
# VLM_WERROR turns every warning into an error; scripts/test.sh decides whether CI uses it.
option(VLM_WERROR "Treat compiler warnings as errors" OFF)

add_library(vlm_warnings INTERFACE)
target_compile_options(
  vlm_warnings
  INTERFACE -Wall
            -Wextra
            -Wpedantic
            -Wshadow
            -Wcast-qual
            -Wformat=2
            -Wimplicit-fallthrough
            $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
            $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual>
            $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>
            $<$<BOOL:${VLM_WERROR}>:-Werror>)

# Qt's strictness switches for everything that uses Qt: no silent conversions between
# QString, QByteArray, char* and QUrl, no narrowing conversions of signal arguments in
# connect(), no Q_FOREACH. The console library passes them on to whatever links it.
add_library(vlm_qt_strict INTERFACE)
target_compile_definitions(
  vlm_qt_strict
  INTERFACE QT_NO_CAST_TO_ASCII
            QT_NO_CAST_FROM_BYTEARRAY
            QT_NO_URL_CAST_FROM_STRING
            QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
            QT_NO_FOREACH)
