// Moved to tests/support; kept so that older includes keep building.
#pragma once

#include "tests/support/https_test_server.h"
