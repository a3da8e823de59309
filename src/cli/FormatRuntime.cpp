// The formatting library's compiled part, built into the program itself: the
// program uses only a handful of its functions, and one shared library fewer
// to map and relocate is a measurable part of a start-up that scripts pay on
// every call. Everything else of the library is templates in its headers.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
// Declared as provided by the compiled library; made here instead.
template auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl(locale_ref) -> char;
}  // namespace detail
FMT_END_NAMESPACE
