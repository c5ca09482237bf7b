# The PKCS#11 types come from p11-kit's copy of the standard header.
pkg_check_modules(P11KIT REQUIRED p11-kit-1)
target_include_directories(device PUBLIC ${P11KIT_INCLUDE_DIRS})

# The PIN dialog draws with GTK+ 2.
pkg_check_modules(GTK2 REQUIRED IMPORTED_TARGET gtk+-2.0)
target_link_libraries(device PRIVATE PkgConfig::GTK2)

# The USB-key loader's one instance is built before main and destroyed at
# exit in every program of the device layer, the service included, though no
# code of theirs names it: the linker is told to take its object file in.
target_link_options(device INTERFACE "LINKER:--undefined=_ZN4ukey6s_ukeyE")
