// Small services of the platform shared by the daemon and the control
// program: the node name and the installation directory.
#pragma once

#include <string>

namespace zundar::utils {

// The output of `hostname`, trimmed at both ends.
std::string uname_n();
// The same, computed anew on every call.
std::string uname_n_once();
// Full path of the running executable.
std::string get_app_path();
// Makes the executable's directory the working directory.
void cd_to_app_dir();

}  // namespace zundar::utils
