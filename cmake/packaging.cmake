# Install rules and packages: the two programs, and the simulator with its client library and
# example captures when they are part of the build. CPack makes a .tar.gz on Linux and a .zip
# from the MinGW build (whose programs are linked statically, so nothing else goes beside them).
include(GNUInstallDirs)

install(TARGETS zentho zentho-mcp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET zentho-sim)
    install(TARGETS zentho-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET zentho-sim-lib)
    # On Windows the DLL sits beside the programs; on Linux the library goes to lib/.
    install(TARGETS zentho-sim-lib
            RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/examples)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/zentho/examples)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME zentho)
set(CPACK_PACKAGE_VENDOR zentho)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME windows-x86_64)
else()
    set(CPACK_GENERATOR TGZ)
    set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
endif()
# The archive's name carries the version and system; what it unpacks into is a plain zentho/, so
# unpacking in /opt or C:\ gives the /opt/zentho/bin/... and C:\zentho\bin\... that client
# entries name, whatever the version.
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /zentho)
include(CPack)
