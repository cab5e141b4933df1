// On Windows the file system finds a name without regard to letter case itself.
#include "platform/settings_name.h"

namespace bx {

SettingsName FindSettingsName(const std::string& name) { return {name, {}}; }

}  // namespace bx
