#include "linux_accessibility.hpp"

namespace kelvanto::detect {
namespace {

class NoAccessibility final : public Accessibility {
 public:
  bool is_trusted() override { return false; }
  std::shared_ptr<AxElement> application(std::int32_t) override { return nullptr; }
};

}  // namespace

std::shared_ptr<Accessibility> make_linux_accessibility() {
  return std::make_shared<NoAccessibility>();
}

}  // namespace kelvanto::detect
