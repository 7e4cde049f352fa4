// Progress indicators drawn while a body is received: the dot rows for logs and the bar for
// terminals. So far this module holds only the check of a `progress` setting's value.
#pragma once

#include <string_view>

// True when the part of `setting` before the first ":" is a prefix of an indicator's name ("dot",
// "bar"); the empty type is a prefix of "dot".
bool valid_progress_implementation_p(std::string_view setting);
