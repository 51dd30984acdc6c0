/*
 * Turns a StoreError into its message by visiting the variant with one overload for each form, so
 * a form added to the variant without an overload here fails to compile.
 */
#include "capture/store/store_error.hpp"

namespace tarvo::capture {

std::string StoreError::message() const {
  struct Render {
    std::string operator()(const Io& e) const {
      return std::string(e.context) + " failed for " + e.path.string();
    }
    std::string operator()(const Refused& e) const {
      return "capture dropped: " + e.refused.message();
    }
    std::string operator()(const Step& e) const {
      return std::string(e.context) + " failed \u2014 the log may be truncated or the key wrong";
    }
  };
  return std::visit(Render{}, form_);
}

}  // namespace tarvo::capture
