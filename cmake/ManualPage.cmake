# velmora_install_manual_page(<page.1>): compresses a manual page as Debian
# has them and installs it in section 1.
function(velmora_install_manual_page page)
    get_filename_component(name ${page} NAME)
    set(compressed ${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz)
    add_custom_command(OUTPUT ${compressed}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
        COMMAND gzip -9nc ${page} > ${compressed}
        DEPENDS ${page}
        COMMENT "Compressing the manual page ${name}")
    add_custom_target(${name}_manual ALL DEPENDS ${compressed})
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
