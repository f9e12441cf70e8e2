# The driver (src/) is kernel code: it sees only the platform's Windows-shaped headers and its
# own, it is built without exceptions or RTTI, and every #include it makes is checked before it
# compiles, so that nothing from sim/, the C++ standard library or Linux slips in.

set(USBAUDIO_PLATFORM_INCLUDE ${CMAKE_SOURCE_DIR}/platform/include)
set(USBAUDIO_INCLUDE_CHECKER ${CMAKE_SOURCE_DIR}/cmake/check_driver_includes.py)

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Flags shared by all code that runs inside the simulated kernel (the driver and the DSP code it
# carries): IEEE-exact arithmetic, because operation orders are part of the behaviour.
set(USBAUDIO_KERNEL_CXX_FLAGS -fno-exceptions -fno-rtti -fno-strict-aliasing -ffp-contract=off
    -fno-fast-math)

function(usbaudio_kernel_target target source_root)
  target_compile_options(${target} PRIVATE ${USBAUDIO_KERNEL_CXX_FLAGS})
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}.includes-ok
    COMMAND ${Python3_EXECUTABLE} ${USBAUDIO_INCLUDE_CHECKER}
            --root ${source_root} --allow ${source_root} --allow ${USBAUDIO_PLATFORM_INCLUDE}
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_CURRENT_BINARY_DIR}/${target}.includes-ok
    DEPENDS ${ARGN} ${USBAUDIO_INCLUDE_CHECKER}
    COMMENT "Checking the includes of ${target}"
    VERBATIM)
  add_custom_target(${target}_include_policy DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${target}.includes-ok)
  add_dependencies(${target} ${target}_include_policy)
endfunction()
