// Read by clang-tidy before every source (scripts/lint), and by clang in the fuzzing build
// (VXR_FUZZ). libstdc++ 12 offers std::expected only to compilers that announce C++20
// concepts in full; clang 16 implements all that <expected> needs without announcing it.
#pragma clang diagnostic ignored "-Wbuiltin-macro-redefined"
#pragma clang diagnostic ignored "-Wmacro-redefined"
#undef __cpp_concepts
#define __cpp_concepts 202002L
