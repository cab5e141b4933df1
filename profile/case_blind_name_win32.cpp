// On Windows the file system finds a name without regard to letter case itself.
#include "profile/case_blind_name.h"

namespace bx {

SettingsName FindSettingsName(const std::string& name) { return {name, {}}; }

}  // namespace bx
