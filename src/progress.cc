// Progress indicators. Module state: none yet; the indicator names are fixed.
#include "progress.h"

namespace {

constexpr std::string_view implementation_names[] = {"dot", "bar"};

}  // namespace

bool valid_progress_implementation_p(std::string_view setting) {
  std::string_view type = setting.substr(0, setting.find(':'));
  for (std::string_view name : implementation_names)
    if (name.starts_with(type)) return true;
  return false;
}
