# Constant signal-processing tables that the driver compiles in. The host program dsptables
# (tools/tablegen) makes one source file per table family at build time, mostly from the measured
# head-related set that Debian's libmysofa1 installs as its default SOFA file; see NOTICE.

set(USBAUDIO_SOFA_FILE /usr/share/libmysofa/default.sofa CACHE FILEPATH
    "Measured head-related set from which the driver's filter tables are made")
if(NOT EXISTS "${USBAUDIO_SOFA_FILE}")
  message(FATAL_ERROR "The measured head-related set ${USBAUDIO_SOFA_FILE} is missing. The "
                      "driver's filter tables are made from it at build time; Debian's "
                      "libmysofa-dev brings it (scripts/bootstrap.sh installs it), or set "
                      "USBAUDIO_SOFA_FILE to another copy of that file.")
endif()

set(USBAUDIO_TABLEGEN_DIR ${CMAKE_SOURCE_DIR}/tools/tablegen)

# Adds every family's generated source file to target (the driver library).
function(usbaudio_add_dsp_tables target)
  file(GLOB families CONFIGURE_DEPENDS ${USBAUDIO_TABLEGEN_DIR}/families/*.cpp)
  foreach(source ${families})
    get_filename_component(family ${source} NAME_WE)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/tables/${family}Tables.cpp)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/tables
      COMMAND dsptables --family ${family} --sofa ${USBAUDIO_SOFA_FILE} --out ${output}
      DEPENDS dsptables ${USBAUDIO_SOFA_FILE}
      COMMENT "Making the ${family} tables"
      VERBATIM)
    target_sources(${target} PRIVATE ${output})
  endforeach()
endfunction()
