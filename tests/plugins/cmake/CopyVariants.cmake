# cmake -DBUNDLE=<built .vst3 bundle> -DDESTINATION=<folder> -DVARIANTS=<names> -P CopyVariants.cmake
# Copies the bundle once per variant name. JUCE's Linux VST3 host loads
# <Name>.vst3/Contents/<arch>-linux/<Name>.so, so the library inside is renamed too.

get_filename_component (bundle "${BUNDLE}" ABSOLUTE)
get_filename_component (stem "${bundle}" NAME_WE)
file (GLOB arch_dirs LIST_DIRECTORIES true "${bundle}/Contents/*-linux")
list (GET arch_dirs 0 arch_dir)
get_filename_component (arch "${arch_dir}" NAME)

file (MAKE_DIRECTORY "${DESTINATION}")
foreach (variant IN LISTS VARIANTS)
    set (target "${DESTINATION}/${variant}.vst3")
    file (REMOVE_RECURSE "${target}")
    file (MAKE_DIRECTORY "${target}/Contents/${arch}")
    file (COPY_FILE "${arch_dir}/${stem}.so" "${target}/Contents/${arch}/${variant}.so")
endforeach()
