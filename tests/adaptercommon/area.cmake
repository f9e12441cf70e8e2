# The start tests put audio-function classes of their own in place of the driver's: this
# program's factory table is the seam's (support/seams/FunctionFactorySeam.h).
target_sources(test_adaptercommon PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/seams/FunctionFactorySeam.cpp)
