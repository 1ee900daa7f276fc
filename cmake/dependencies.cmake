find_package(Threads REQUIRED)

# libcrypto 3.5 or later: a system one found by pkg-config, else the static build that
# scripts/setup leaves in the per-user cache (passed as VELORAN_OPENSSL_ROOT).
set(VELORAN_OPENSSL_ROOT "" CACHE PATH "Prefix of a static OpenSSL 3.5 build")
add_library(veloran::crypto_backend INTERFACE IMPORTED)
find_package(PkgConfig QUIET)
if(VELORAN_OPENSSL_ROOT)
  if(NOT EXISTS "${VELORAN_OPENSSL_ROOT}/lib/libcrypto.a")
    message(FATAL_ERROR "No libcrypto.a under VELORAN_OPENSSL_ROOT=${VELORAN_OPENSSL_ROOT}; run scripts/setup")
  endif()
  target_include_directories(veloran::crypto_backend INTERFACE "${VELORAN_OPENSSL_ROOT}/include")
  target_link_libraries(veloran::crypto_backend INTERFACE "${VELORAN_OPENSSL_ROOT}/lib/libcrypto.a" ${CMAKE_DL_LIBS} Threads::Threads)
else()
  if(PkgConfig_FOUND)
    pkg_check_modules(VELORAN_LIBCRYPTO QUIET IMPORTED_TARGET "libcrypto>=3.5")
  endif()
  if(NOT VELORAN_LIBCRYPTO_FOUND)
    message(FATAL_ERROR "OpenSSL 3.5+ required: no libcrypto >= 3.5 found. Run scripts/setup, "
                        "which builds one into the per-user cache and passes VELORAN_OPENSSL_ROOT.")
  endif()
  target_link_libraries(veloran::crypto_backend INTERFACE PkgConfig::VELORAN_LIBCRYPTO)
endif()
