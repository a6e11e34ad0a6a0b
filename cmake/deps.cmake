# Third-party dependencies, all from Debian's packages.
#
# The header-only libraries are exposed through a build-tree folder of links, so the MinGW
# cross compiler sees them without /usr/include itself (whose glibc headers would shadow MinGW's).
set(ZENTHO_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third-party-include)
file(MAKE_DIRECTORY ${ZENTHO_THIRD_PARTY_INCLUDE})
foreach(dir nlohmann CLI stb boost)
    if(EXISTS /usr/include/${dir} AND NOT EXISTS ${ZENTHO_THIRD_PARTY_INCLUDE}/${dir})
        file(CREATE_LINK /usr/include/${dir} ${ZENTHO_THIRD_PARTY_INCLUDE}/${dir} SYMBOLIC)
    endif()
endforeach()
add_library(zentho_third_party INTERFACE)
target_include_directories(zentho_third_party SYSTEM INTERFACE ${ZENTHO_THIRD_PARTY_INCLUDE})

# Boost.Asio and Boost.Beast, header-only, for the HTTP server and its tests. On Windows they
# include <windows.h> and need the sockets libraries.
add_library(zentho_boost INTERFACE)
target_link_libraries(zentho_boost INTERFACE zentho_third_party)
if(WIN32)
    target_compile_definitions(zentho_boost INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
    target_link_libraries(zentho_boost INTERFACE ws2_32 mswsock)
endif()

# OpenSSL's headers, for HTTPS in the HTTP server, where the system has them; Debian packages
# none for MinGW. Its libraries are not linked: zentho-mcp loads the system's libssl when
# --tls-cert asks for TLS (src/mcp/openssl_loader.cpp). Linked, shared or static, they cost every
# start (symbol look-ups, or thousands of relocations and a constructor) more than the rest of
# the start-up, though only --tls-cert uses them; loaded, users still get its security updates.
if(NOT WIN32)
    find_package(OpenSSL)
endif()

if(ZENTHO_TESTS AND NOT ZENTHO_FUZZ)
    if(CMAKE_CROSSCOMPILING)
        # No GoogleTest is packaged for MinGW: build it from the sources Debian ships.
        set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
        add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    else()
        find_package(GTest REQUIRED)
    endif()
endif()

if(ZENTHO_BENCH)
    find_package(benchmark REQUIRED)
endif()
