find_package(Threads REQUIRED)

# libcrypto 3.5 or later: a system one found by pkg-config, else the static build that
# scripts/setup leaves in the per-user cache (passed as VELORAN_OPENSSL_ROOT).
set(VELORAN_OPENSSL_ROOT "" CACHE PATH "Prefix of a static OpenSSL 3.5 build")
add_library(veloran::crypto_backend INTERFACE IMPORTED)
find_package(PkgConfig QUIET)

# The version a prefix's headers declare, as MAJOR.MINOR. OpenSSL 3 spells
# OPENSSL_VERSION_NUMBER as an expression of its MAJOR and MINOR macros; older
# releases give it as a hexadecimal literal 0xMNNFFPPS.
function(veloran_openssl_header_version header out)
  file(STRINGS "${header}" defines
       REGEX "^#[ \t]*define[ \t]+OPENSSL_VERSION_(NUMBER|MAJOR|MINOR)[ \t]")
  set(version "")
  foreach(line IN LISTS defines)
    if(line MATCHES "OPENSSL_VERSION_NUMBER[ \t]+0x([0-9a-fA-F]+)")
      math(EXPR major "0x${CMAKE_MATCH_1} >> 28")
      math(EXPR minor "(0x${CMAKE_MATCH_1} >> 20) & 0xff")
      set(version "${major}.${minor}")
    elseif(line MATCHES "OPENSSL_VERSION_MAJOR[ \t]+([0-9]+)")
      set(major_macro "${CMAKE_MATCH_1}")
    elseif(line MATCHES "OPENSSL_VERSION_MINOR[ \t]+([0-9]+)")
      set(minor_macro "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT version AND DEFINED major_macro AND DEFINED minor_macro)
    set(version "${major_macro}.${minor_macro}")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

if(VELORAN_OPENSSL_ROOT)
  set(openssl_header "${VELORAN_OPENSSL_ROOT}/include/openssl/opensslv.h")
  if(NOT EXISTS "${VELORAN_OPENSSL_ROOT}/lib/libcrypto.a" OR NOT EXISTS "${openssl_header}")
    message(FATAL_ERROR "No libcrypto.a and openssl/opensslv.h under VELORAN_OPENSSL_ROOT=${VELORAN_OPENSSL_ROOT}; run scripts/setup")
  endif()
  veloran_openssl_header_version("${openssl_header}" openssl_version)
  if(NOT openssl_version OR openssl_version VERSION_LESS 3.5)
    message(FATAL_ERROR "OpenSSL 3.5+ required: the headers under VELORAN_OPENSSL_ROOT=${VELORAN_OPENSSL_ROOT} "
                        "declare version '${openssl_version}'. Run scripts/setup, which builds 3.5 into the per-user cache.")
  endif()
  message(STATUS "OpenSSL ${openssl_version} from ${VELORAN_OPENSSL_ROOT}")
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

# SQLite::SQLite3 for the ledger and round databases; fmt::fmt for formatting.
find_package(SQLite3 REQUIRED)
find_package(fmt REQUIRED)
# CLI11 (header only) for the program's command line.
find_package(CLI11 REQUIRED)
# GNU libmicrohttpd for the private API's HTTP over a local socket.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELORAN_MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)

# Benchmarks only: Google Benchmark, and nlohmann-json and simdjson as the baselines of
# the JSON comparisons.
if(VELORAN_BENCH)
  find_package(benchmark REQUIRED)
  find_package(nlohmann_json REQUIRED)
  find_package(simdjson REQUIRED)
endif()
