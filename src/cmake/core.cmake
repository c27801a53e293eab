add_library(tarvix_core STATIC
  lib_stub.cpp
  runtime/clock.cpp
)
target_include_directories(tarvix_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tarvix_core PUBLIC tarvix_json PkgConfig::FMT PkgConfig::ICU OpenSSL::Crypto
                      Threads::Threads)
target_compile_options(tarvix_core PRIVATE ${TARVIX_WARNINGS})
