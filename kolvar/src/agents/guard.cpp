#include "guard.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "platform/fs.hpp"

namespace kolvar {

const std::string_view Guard::kMetaData = R"(<?xml version="1.0"?>
<!DOCTYPE resource-agent SYSTEM "ra-api-1.dtd">
<resource-agent name="guard" version="1.0">
  <version>1.0</version>
  <longdesc lang="en">
This is a resource agent that allows masking of
other resources. It checks some condition and returns
an error code on start / promote and monitor if the
condition is set. The condition can be set and reset with
the (non-OCF conform) mask / unmask actions.
  </longdesc>
  <shortdesc lang="en">Resource agent that masks a
  chain of resources.</shortdesc>
  <parameters>
    <parameter name="token" unique="0" required="1">
      <longdesc lang="en">
A name that identifies the mask, so we can have
multiple chains with different mask values.
      </longdesc>
      <shortdesc lang="en">Identifier</shortdesc>
      <content type="string"/>
    </parameter>
  </parameters>
  <actions>
    <action name="start"        timeout="20" />
    <action name="stop"         timeout="20" />
    <action name="monitor"      timeout="20"
                                interval="0" depth="0" />
    <action name="meta-data"    timeout="5" />
    <action name="mask"         timeout="5" />
    <action name="unmask"       timeout="5" />
    <action name="describe"     timeout="5" />
  </actions>
</resource-agent>

)";

Guard Guard::make(GuardConfig config) {
  const std::string& t = config.token;
  // An empty token would name the directory "guards" itself, which exists
  // on every node and would mask every list with that token. Windows drops
  // trailing dots and blanks from a file name, so "x." would be another
  // token's file and "..." the directory "guards".
  if (t.empty() || t.back() == '.' || t.back() == ' ' ||
      t.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) {
    throw OcfError::make(OcfStatus::OcfErrArgs,
                         fmt::format("token '{}' is not a plain file name", t));
  }
  return Guard(std::move(config));
}

std::filesystem::path Guard::mask_path() const {
  return std::filesystem::path("guards") / zundar::utf8::to_u8string(config_.token);
}

bool Guard::is_masked() const {
  std::error_code ec;
  return std::filesystem::exists(mask_path(), ec);
}

OcfStatus Guard::check_if_masked() const {
  return is_masked() ? OcfStatus::OcfNotRunning : OcfStatus::OcfSuccess;
}

OcfStatus Guard::start() const { return check_if_masked(); }
OcfStatus Guard::promote() const { return check_if_masked(); }
OcfStatus Guard::monitor() const { return check_if_masked(); }
OcfStatus Guard::stop() const { return OcfStatus::OcfSuccess; }
OcfStatus Guard::demote() const { return OcfStatus::OcfSuccess; }

OcfStatus Guard::mask() const {
  // Appending creates the file when it is missing and keeps what an existing
  // one holds. A symbolic link in "guards" is not followed: anyone who can
  // place one there would otherwise have mask create or extend a file of
  // their choosing. Other failures count by their outcome: the file must be
  // there afterwards.
  const std::string path = zundar::utf8::from_u8string(mask_path().u8string());
  bool followed_nothing = true;
  try {
    followed_nothing = zundar::platform::touch_no_follow(path);
  } catch (const zundar::Error&) {
  }
  if (!followed_nothing) {
    throw OcfError::make(
        OcfStatus::OcfErrGeneric,
        fmt::format("mask: the mask file {} is a symbolic link, which is not followed", path));
  }
  if (!is_masked()) {
    throw OcfError::make(OcfStatus::OcfErrGeneric,
                         fmt::format("mask: could not create the mask file {}",
                                     zundar::utf8::from_u8string(mask_path().u8string())));
  }
  return OcfStatus::OcfSuccess;
}

OcfStatus Guard::unmask() const {
  // Only a mask file is removed: a directory named like the token stays a
  // mask that unmask cannot lift (and "guards" itself is never touched).
  std::error_code ec;
  if (std::filesystem::symlink_status(mask_path(), ec).type() !=
      std::filesystem::file_type::directory) {
    std::filesystem::remove(mask_path(), ec);
  }
  if (is_masked()) {
    throw OcfError::make(OcfStatus::OcfErrGeneric,
                         fmt::format("unmask: could not remove the mask file {}",
                                     zundar::utf8::from_u8string(mask_path().u8string())));
  }
  return OcfStatus::OcfSuccess;
}

OcfStatus Guard::meta_data() const {
  write_stdout(kMetaData);
  return OcfStatus::OcfSuccess;
}

OcfStatus Guard::describe() const {
  const bool c = describe_colour_on();
  const std::string state =
      is_masked() ? paint("masked", Colour::Magenta, c) +
                        "\n\n        Run zundarctl evict <snippet-name> -u to unmask\n"
                  : paint("not masked", Colour::Green, c);
  write_stdout(fmt::format("Guard agent for {}, current state is {}",
                           paint(config_.token, Colour::Blue, c), state));
  return OcfStatus::OcfSuccess;
}

}  // namespace kolvar
