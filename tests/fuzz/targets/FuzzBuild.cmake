# Included by the top-level CMakeLists.txt in the fuzz targets' build: every
# library is compiled with the coverage libFuzzer steers by and with
# AddressSanitizer and UndefinedBehaviorSanitizer, so a fault anywhere on
# the path of an input stops the fuzzer, not only in the parser it enters.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz targets need clang (libFuzzer)")
endif()
set(QP_FUZZ_SANITIZE address,undefined)
add_compile_options(-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,${QP_FUZZ_SANITIZE}
                    -fno-sanitize-recover=all)
add_link_options(-fsanitize=${QP_FUZZ_SANITIZE})
