# What `cmake --install` puts in place, and the Debian package made of the same layout by
# CPack's DEB generator (scripts/package). With the prefix /usr:
#   /usr/bin/mchsrv, /usr/bin/mchctl
#   /usr/share/merchant/schema.sql                the database's tables
#   /usr/lib/systemd/system/mchsrv.service         the unit (deploy/mchsrv.service.in)
#   /usr/lib/sysusers.d/merchant.conf              the system user "merchant"
#   /usr/share/merchant/apollo.json, environment   examples of the bootstrap settings
#   /var/log/merchant/                             the log directory
#   /var/lib/merchant/                             the state directory (the configuration dump)
# The Debian package's maintainer scripts (deploy/debian) make the user at install, give it the
# log and state directories, and copy each example to /etc/merchant when that file is missing:
# the settings there are the administrator's, never the package's, so no upgrade stops to ask
# about them. The scripts name these paths, so the package is always built with the prefix /usr.

if(NOT TARGET mchsrv OR NOT TARGET mchctl)
  return()
endif()
include(GNUInstallDirs)

set(MERCHANT_ETC_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/merchant)
set(MERCHANT_LOG_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/merchant)
set(MERCHANT_STATE_DIR ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/merchant)
configure_file(${CMAKE_SOURCE_DIR}/deploy/mchsrv.service.in ${CMAKE_BINARY_DIR}/deploy/mchsrv.service
               @ONLY)

install(TARGETS mchsrv mchctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/db/schema.sql DESTINATION ${CMAKE_INSTALL_DATADIR}/merchant)
install(FILES ${CMAKE_BINARY_DIR}/deploy/mchsrv.service
        DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/sysusers.conf DESTINATION lib/sysusers.d
        RENAME merchant.conf)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/apollo.json ${CMAKE_SOURCE_DIR}/deploy/environment
        DESTINATION ${CMAKE_INSTALL_DATADIR}/merchant)
install(DIRECTORY DESTINATION ${MERCHANT_LOG_DIR})
install(DIRECTORY DESTINATION ${MERCHANT_STATE_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME merchant)
set(CPACK_PACKAGE_VENDOR merchant)
set(CPACK_PACKAGE_CONTACT "merchant maintainers <merchant@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "back-office service answering RPC calls about merchants")
# One text: separate arguments of set() would make a list, joined by ";".
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "mchsrv answers tarvel RPC calls about merchants, their apps and channels from MySQL, and\n"
       "logs back-office users in at the user centre; it takes its settings from an Apollo\n"
       "configuration centre and registers in a Nacos naming server. mchctl calls it from the\n"
       "command line.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The dependencies are those of the programs' shared libraries, found by dpkg-shlibdeps, and
# the system's CA store, the default trust for https:// centres.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS ca-certificates)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/deploy/debian/postinst ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
# The version is read when cpack runs, from the file the build wrote (cmake/version.cmake), so
# that the package carries exactly the version its programs print.
set(MERCHANT_VERSION_FILE ${MERCHANT_VERSION_DIR}/merchant_version.txt)
configure_file(${CMAKE_SOURCE_DIR}/cmake/package_version.cmake.in
               ${CMAKE_BINARY_DIR}/package_version.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/package_version.cmake)
include(CPack)
