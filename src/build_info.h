// Constants fixed when pelmo was built: version, system name, paths and the feature list.
#pragma once

extern const char *const version_string;
extern const char *const os_name;
extern const char *const system_pelmorc;
extern const char *const locale_dir;
extern const char *const compilation_string;  // may be null
extern const char *const link_string;         // may be null
extern const char *const compiled_features[];  // "+name" or "-name", ending with nullptr
extern const char *const bug_address;
extern const char *const version_notice;
