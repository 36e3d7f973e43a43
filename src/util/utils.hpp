// Small services of the platform shared by the daemon and the control
// program: the node name and the installation directory.
#pragma once

#include <string>

namespace zundar::utils {

// The output of `hostname`, trimmed at both ends. An answer that is not one
// host name (several lines, blanks or control characters inside) is an
// error that shows it, never a name.
std::string uname_n();
// The same, computed anew on every call.
std::string uname_n_once();
// Full path of the running executable.
std::string get_app_path();
// Makes the executable's directory the working directory.
void cd_to_app_dir();

}  // namespace zundar::utils
