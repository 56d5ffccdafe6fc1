# Imported targets for the Debian packages the project uses. Headers are SYSTEM so that
# -Werror applies to our code only.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(nlohmann_json REQUIRED)

pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
# The compiled library keeps its own gzip and brotli support; our code never names them, so their
# headers stay out (zlib's global `compress` would collide with our namespace `compress`). OpenSSL
# stays declared: it changes the client and server classes we use.
add_library(dep_httplib INTERFACE)
target_compile_definitions(dep_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(dep_httplib INTERFACE ${HTTPLIB_LINK_LIBRARIES} PkgConfig::OPENSSL Threads::Threads)

pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(TIFF REQUIRED IMPORTED_TARGET libtiff-4)
# libpng serves only the tests: an independent encoder and decoder beside our own.
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(POLYCLIPPING REQUIRED IMPORTED_TARGET polyclipping)

# AGG's headers warn under C++20, so they are included as system headers.
add_library(dep_agg INTERFACE)
target_include_directories(dep_agg SYSTEM INTERFACE /usr/include/agg2)
target_link_libraries(dep_agg INTERFACE agg)

add_library(dep_stb INTERFACE)
target_include_directories(dep_stb SYSTEM INTERFACE /usr/include/stb)
target_link_libraries(dep_stb INTERFACE stb)
