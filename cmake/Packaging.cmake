# Installation of what is not a program (settings directory, package
# documents) and the Debian package: scripts/package runs CPack's DEB
# generator on a Release build configured with the /usr prefix.

set(VELMORA_PACKAGE_NAME velmora-tessel)

# The settings directory is created where GNUInstallDirs puts the configured
# prefix's settings (/etc/velmora for /usr, <prefix>/etc/velmora for
# /usr/local); under another prefix given at install time (--prefix), inside
# that prefix. DESTDIR goes in front of either. A directory given with
# -DVELMORA_SYSTEM_DIR is the builder's own and is not created.
if(VELMORA_SYSTEM_DIR STREQUAL "${CMAKE_INSTALL_FULL_SYSCONFDIR}/velmora")
    string(CONFIGURE [[
        if(CMAKE_INSTALL_PREFIX STREQUAL "@CMAKE_INSTALL_PREFIX@")
            set(velmora_settings_dir "@CMAKE_INSTALL_FULL_SYSCONFDIR@/velmora")
        else()
            set(velmora_settings_dir "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_SYSCONFDIR@/velmora")
        endif()
        message(STATUS "Installing: $ENV{DESTDIR}${velmora_settings_dir}")
        file(MAKE_DIRECTORY "$ENV{DESTDIR}${velmora_settings_dir}")
    ]] velmora_install_settings_dir @ONLY)
    install(CODE "${velmora_install_settings_dir}")
else()
    message(STATUS "Settings directory ${VELMORA_SYSTEM_DIR} is not installed (set with VELMORA_SYSTEM_DIR)")
endif()

# Documents: the guide, and the copyright and change log Debian asks for.
string(TIMESTAMP velmora_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/changelog.in
               ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/packaging/changelog
    DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog
    COMMENT "Compressing the package change log")
add_custom_target(velmora_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/copyright
              ${PROJECT_BINARY_DIR}/packaging/changelog.gz
              ${PROJECT_SOURCE_DIR}/docs/administrators.md
              ${PROJECT_SOURCE_DIR}/docs/VelmoraTesselAD.png
              ${PROJECT_SOURCE_DIR}/docs/VelmoraTesselExcel.png
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The maintainer scripts: the settings directory's group and mode.
foreach(script postinst postrm)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/${script}.in
                   ${PROJECT_BINARY_DIR}/packaging/${script} @ONLY)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VELMORA_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Velmora Tessel maintainers <velmora-tessel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "account import tools for the Velmora messenger")
set(CPACK_PACKAGE_DESCRIPTION
    "VelmoraTesselAD imports the members of an LDAP directory group and\nVelmoraTesselExcel the people of a staff-list workbook (.xlsx, .ods, .xls)\ninto the Velmora messenger's user database (SQLite or PostgreSQL).")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What dpkg-shlibdeps cannot see: the Qt SQL drivers (plugins), and libsecret,
# which QtKeychain opens at run time to reach the Secret Service. The xcb
# platform plugin ships in libqt6gui6 on Debian 12, a library dependency
# already. adduser: postinst creates the group and the service user.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libqt6sql6-sqlite, libqt6sql6-psql, libsecret-1-0")
# The GSSAPI plug-in of libsasl2 serves the directory's Kerberos bind only.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, sqlite3, libsasl2-modules-gssapi-mit")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/packaging/postinst ${PROJECT_BINARY_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
