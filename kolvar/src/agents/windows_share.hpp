// The Windows share agent: publishes one directory as a file share through
// "net.exe share".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "../env_config.hpp"
#include "../resource_agent.hpp"

namespace kolvar {

struct WindowsShareConfig {
  std::string directory;
  std::string sharename;
  std::optional<std::string> grant;
  template <class F>
  void fields(F& f) {
    f.required("directory", directory);
    f.required("sharename", sharename);
    f.optional("grant", grant);
  }
};

// The log and error text of a share command that net.exe rejected: the
// arguments after "share" as a list with one element a line, the exit
// status and both outputs.
std::string net_share_failure(const std::vector<std::string>& netargs, std::optional<int> code,
                              std::string_view out, std::string_view err);

class WindowsShare : public ResourceAgent {
 public:
  // OcfErrArgs when `sharename` is empty or holds a character Windows does
  // not allow in a share name.
  static WindowsShare make(WindowsShareConfig config);

  OcfStatus start() const override;
  OcfStatus stop() const override;
  OcfStatus monitor() const override;
  OcfStatus meta_data() const override;
  OcfStatus describe() const override;

  static const std::string_view kMetaData;

 private:
  struct NetResult {
    bool success;
    std::string failure;  // net_share_failure's text when not `success`
  };
  explicit WindowsShare(WindowsShareConfig config) : config_(std::move(config)) {}
  // "net.exe share" with `netargs`; a failure is logged at info level unless
  // `may_fail`.
  NetResult do_net(const std::vector<std::string>& netargs, bool may_fail) const;
  bool share_exists() const;
  NetResult create_share() const;
  NetResult delete_share() const;

  WindowsShareConfig config_;
};

}  // namespace kolvar
