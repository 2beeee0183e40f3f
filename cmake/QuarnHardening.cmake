# The hardening Debian gives its packages (dpkg-buildflags with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all): a stack protector and stack clash
# protection, control-flow protection where the processor has it, the
# fortified libc calls, format-string checks, a position-independent
# executable and full RELRO (read-only relocations, every symbol bound at
# start). The release preset turns it on for everything it builds;
# tests/packaging/check-hardening checks the packaged executable.
option(QUARN_HARDENED "Build with the hardening of Debian's packages" OFF)

if(QUARN_HARDENED)
  include(CheckCXXCompilerFlag)
  include(CheckPIESupported)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # _FORTIFY_SOURCE needs optimisation, which every hardened build has.
  add_compile_definitions(_FORTIFY_SOURCE=2)
  foreach(flag -fstack-clash-protection -fcf-protection -mbranch-protection=standard)
    string(MAKE_C_IDENTIFIER "QUARN_HAS${flag}" has_flag)
    check_cxx_compiler_flag(${flag} ${has_flag})
    if(${has_flag})
      add_compile_options(${flag})
    endif()
  endforeach()
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
