// The guard agent: masks a whole service list while its file under "guards"
// exists.
#pragma once

#include <filesystem>
#include <string>

#include "../env_config.hpp"
#include "../resource_agent.hpp"

namespace kolvar {

struct GuardConfig {
  std::string token;
  template <class F>
  void fields(F& f) {
    f.required("token", token);
  }
};

class Guard : public ResourceAgent {
 public:
  // Refuses (OcfErrArgs) a token that is not one plain file-name component:
  // it would name a file outside "guards".
  static Guard make(GuardConfig config);

  OcfStatus start() const override;
  OcfStatus stop() const override;
  OcfStatus promote() const override;
  OcfStatus demote() const override;
  OcfStatus monitor() const override;
  OcfStatus meta_data() const override;
  OcfStatus mask() const override;
  OcfStatus unmask() const override;
  OcfStatus describe() const override;

  std::filesystem::path mask_path() const;
  // True when anything exists at the mask path; false when nothing does or
  // that cannot be told.
  bool is_masked() const;
  OcfStatus check_if_masked() const;

  static const std::string_view kMetaData;

 private:
  explicit Guard(GuardConfig config) : config_(std::move(config)) {}
  GuardConfig config_;
};

}  // namespace kolvar
