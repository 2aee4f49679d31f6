#pragma once
// One result type for everything fallible: the value, or the human-readable error text
// that the caller shows or logs as it stands. Discarding one is a compile warning; a
// deliberate discard is written `(void)call(); // why`.

#include <expected>
#include <string>
#include <utility>
#include <variant>

namespace vxr {

template <class T> class [[nodiscard]] Result : public std::expected<T, std::string> {
    using Base = std::expected<T, std::string>;

  public:
    using Base::Base;
    Result(Base base) : Base(std::move(base)) {}
};

using Unit = std::monostate;

[[nodiscard]] inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

} // namespace vxr

// Passes an error up in one line: `auto x = TRY(f());`
#define TRY(expr)                                                                                  \
    ({                                                                                             \
        auto&& _vxr_try = (expr);                                                                  \
        if (!_vxr_try)                                                                             \
            return std::unexpected<std::string>(std::move(_vxr_try).error());                      \
        std::move(_vxr_try).value();                                                               \
    })
