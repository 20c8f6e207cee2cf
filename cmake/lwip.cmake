# lwIP, the VPN worker's TCP/IP stack: compiled from Debian's source package
# (fetched by scripts/setup into a folder named after cmake/lwip.version) with
# our own options (src/vpn/lwip_port/lwipopts.h), as a static library. Only
# the raw API is built: no sockets, no netconn, no thread of its own.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/lwip.version PELKO_LWIP_VERSION LIMIT_COUNT 1)
# scripts/setup unpacks it below $PELKO_LWIP_ROOT, /usr/local/src/pelko-proxy by default.
if(DEFINED ENV{PELKO_LWIP_ROOT})
  set(pelko_lwip_root_default "$ENV{PELKO_LWIP_ROOT}")
else()
  set(pelko_lwip_root_default "/usr/local/src/pelko-proxy")
endif()
set(PELKO_LWIP_ROOT "${pelko_lwip_root_default}" CACHE PATH "Where scripts/setup unpacks the lwIP source package")
set(PELKO_LWIP_DIR "${PELKO_LWIP_ROOT}/lwip-${PELKO_LWIP_VERSION}")
if(NOT EXISTS "${PELKO_LWIP_DIR}/.complete")
  message(FATAL_ERROR "lwIP ${PELKO_LWIP_VERSION} source not found in ${PELKO_LWIP_DIR}: run scripts/setup")
endif()

enable_language(C)
find_program(PELKO_PATCH patch REQUIRED)
set(lwip_src ${PELKO_LWIP_DIR}/src/core)
# Our own fixes to the input paths (src/vpn/lwip_port/patches/<file>.patch,
# one per source file): the patched copy is made in the build folder, and the
# build fails if a patch does not apply exactly.
set(lwip_patched)
foreach(file ipv6/ip6.c ipv6/ip6_frag.c tcp_in.c tcp_out.c ipv6/icmp6.c ipv4/ip4_frag.c udp.c)
  get_filename_component(name ${file} NAME)
  set(patch ${PROJECT_SOURCE_DIR}/src/vpn/lwip_port/patches/${name}.patch)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/lwip_patched/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/lwip_patched
    COMMAND ${PELKO_PATCH} --quiet --fuzz=0 --force --reject-file=- -o ${out} ${lwip_src}/${file} ${patch}
    DEPENDS ${lwip_src}/${file} ${patch}
    COMMENT "Patching lwIP ${file}")
  list(APPEND lwip_patched ${out})
endforeach()
add_library(pelko_lwip STATIC
  ${lwip_src}/def.c ${lwip_src}/inet_chksum.c ${lwip_src}/init.c ${lwip_src}/ip.c ${lwip_src}/mem.c
  ${lwip_src}/memp.c ${lwip_src}/netif.c ${lwip_src}/pbuf.c ${lwip_src}/sys.c ${lwip_src}/tcp.c
  ${lwip_src}/timeouts.c
  ${lwip_src}/ipv4/icmp.c ${lwip_src}/ipv4/ip4.c ${lwip_src}/ipv4/ip4_addr.c
  ${lwip_src}/ipv6/inet6.c ${lwip_src}/ipv6/ip6_addr.c ${lwip_src}/ipv6/nd6.c
  ${lwip_patched})
# Our port folder first: lwIP's opt.h includes "lwipopts.h" and arch.h
# "arch/cc.h" from the include path. The library's users see the same
# headers, so that every structure has the layout the library was built with.
target_include_directories(pelko_lwip SYSTEM PUBLIC ${PROJECT_SOURCE_DIR}/src/vpn/lwip_port ${PELKO_LWIP_DIR}/src/include)
set_target_properties(pelko_lwip PROPERTIES C_STANDARD 99 C_EXTENSIONS ON POSITION_INDEPENDENT_CODE OFF)
# Third-party code: no warnings of ours, none of its own made into errors.
target_compile_options(pelko_lwip PRIVATE -w)
