# The PKCS#11 types come from p11-kit's copy of the standard header.
pkg_check_modules(P11KIT REQUIRED p11-kit-1)
target_include_directories(device PUBLIC ${P11KIT_INCLUDE_DIRS})
