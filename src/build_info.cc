// The build's constants, taken from the configuration CMake wrote at configure time.
#include "build_info.h"

#include "build_config.h"

const char *const version_string = PELMO_VERSION_STRING;
const char *const os_name = PELMO_OS_NAME;
const char *const system_pelmorc = PELMO_SYSTEM_PELMORC;
const char *const locale_dir = PELMO_LOCALEDIR;
const char *const compilation_string = PELMO_COMPILATION_STRING;
const char *const link_string = PELMO_LINK_STRING;
const char *const compiled_features[] = {PELMO_FEATURES, nullptr};
const char *const bug_address = PELMO_BUG_ADDRESS;
const char *const version_notice = PELMO_VERSION_NOTICE;
