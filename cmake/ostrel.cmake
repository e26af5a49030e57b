# ostrel_layer_rule(NAME DIRS dir... DEPS dep...): records which folders of src/ostrel belong to layer
# NAME and which targets it builds on, for the include check (scripts/check_layers.py), which lets a
# file include only headers of its own layer and of the layers below it.
function(ostrel_layer_rule name)
  cmake_parse_arguments(L "" "" "DIRS;DEPS" ${ARGN})
  list(JOIN L_DIRS " " dirs)
  list(JOIN L_DEPS " " deps)
  set_property(GLOBAL APPEND PROPERTY OSTREL_LAYER_RULES "${name} dirs ${dirs} deps ${deps}")
endfunction()

# ostrel_layer(NAME DIRS dir... DEPS dep...): one static library per layer, from every source in its
# folders. A layer links only the layers below it.
# With the C++ tests, each layer is also a shared library NAME_shared of the same objects, linking the
# shared libraries of the layers below: the ~150 test binaries link those, so a build links each object
# once instead of once per suite (the sanitizer builds' static links were a large part of their time).
# The module, the wheel and the benchmarks keep the static libraries.
function(ostrel_layer name)
  cmake_parse_arguments(L "" "" "DIRS;DEPS" ${ARGN})
  ostrel_layer_rule(${name} DIRS ${L_DIRS} DEPS ${L_DEPS})
  set(srcs)
  foreach(d IN LISTS L_DIRS)
    file(GLOB s CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp")
    file(GLOB cu CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cu")
    if(cu AND NOT OSTREL_CUDA)
      # The emulated device compiles the same kernel sources as plain C++.
      set_source_files_properties(${cu} PROPERTIES LANGUAGE CXX)
    endif()
    list(APPEND srcs ${s} ${cu})
  endforeach()
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  else()
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${L_DEPS})
    if(OSTREL_UNITY_BUILD)
      ostrel_unity_batches(${name} ${srcs})
    endif()
  endif()
  if(OSTREL_BUILD_TESTS)
    ostrel_shared_deps(shared_deps ${L_DEPS})
    if(NOT srcs)
      add_library(${name}_shared INTERFACE)
      target_include_directories(${name}_shared INTERFACE "${PROJECT_SOURCE_DIR}/src")
      target_link_libraries(${name}_shared INTERFACE ${shared_deps})
    else()
      add_library(${name}_shared SHARED $<TARGET_OBJECTS:${name}>)
      target_include_directories(${name}_shared PUBLIC "${PROJECT_SOURCE_DIR}/src")
      target_compile_definitions(${name}_shared INTERFACE $<TARGET_PROPERTY:${name},INTERFACE_COMPILE_DEFINITIONS>)
      target_link_libraries(${name}_shared PUBLIC ${shared_deps})
    endif()
  endif()
endfunction()

# Sources that compile only on their own: each vector tier's bodies (a target pragma of their own, and
# the same helper names in every tier), the device sources (nvcc compiles them one by one), and files
# whose file-local names another file of the layer also uses.
set(ostrel_unity_apart
    "_avx2[^/]*$" "_avx512[^/]*$" "_ifma[^/]*$" "[.]cu$"
    ckks/core/bootstrap_support.cpp ckks/core/compact_tables.cpp ckks/core/primitives_power_of_two.cpp
    ckks/core/switched_automorphisms.cpp ckks/core/transform_form.cpp
    ckks/engine/composite_key_checks.cpp ckks/engine/merge_bootstrap.cpp
    ckks/engine/polynomial_evaluation.cpp data/serialization/container.cpp
    data/serialization/key_serialization.cpp data/serialization/text_serialization.cpp
    exec/gl_jobs_cuda.cpp exec/job_scheduler_makers.cpp exec/jobs_cuda.cpp exec/key_switch_jobs_cuda.cpp
    exec/serial_backend.cpp gl/ntt_modulus_4d.cpp kernels/gl_transforms.cpp kernels/limb_kernels.cpp
    kernels/montgomery.cpp kernels/power_of_two.cpp params/config_tiers.cpp exec/limb_executor.cpp
    ckks/core/multiplier_builders.cpp)

# ostrel_unity_batches(NAME src...): compiles the layer's sources eight to a file. The sanitizer, thread
# and CUDA builds of the test command spend most of their time parsing the same headers for each
# source; in batches they compile the library in a fraction of the time. The optimised build compiles
# each source alone, so a file that leans on another's includes still fails there.
function(ostrel_unity_batches name)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  foreach(src IN LISTS ARGN)
    foreach(pattern IN LISTS ostrel_unity_apart)
      if(src MATCHES "${pattern}")
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()

# ostrel_shared_deps(OUT dep...): the shared library of each layer among the deps, other deps as they are.
function(ostrel_shared_deps out)
  set(deps)
  foreach(d IN LISTS ARGN)
    if(TARGET ${d}_shared)
      list(APPEND deps ${d}_shared)
    else()
      list(APPEND deps ${d})
    endif()
  endforeach()
  set(${out} ${deps} PARENT_SCOPE)
endfunction()
