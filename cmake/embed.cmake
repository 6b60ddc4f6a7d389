# Embeds files into a target at build time: corvel_embed(target symbol file)
# defines `extern "C" const unsigned char symbol[]` and `symbol_end[]`
# through the assembler's .incbin, so the file is never copied into the
# sources. The object is rebuilt when the file changes.
function(corvel_embed target symbol file)
  if(WIN32)
    set(section ".section .rdata,\\\"dr\\\"")
  else()
    set(section ".section .rodata")
  endif()
  set(out ${CMAKE_BINARY_DIR}/embedded/${symbol}.cpp)
  file(WRITE ${out}.in
    "// Generated: embeds ${file}\n"
    "__asm__(\"${section}\\n\"\n"
    "        \".global ${symbol}\\n\"\n"
    "        \".balign 16\\n\"\n"
    "        \"${symbol}:\\n\"\n"
    "        \".incbin \\\"${file}\\\"\\n\"\n"
    "        \".global ${symbol}_end\\n\"\n"
    "        \"${symbol}_end:\\n\"\n"
    "        \".byte 0\\n\"\n"
    "        \".text\\n\");\n")
  configure_file(${out}.in ${out} COPYONLY)
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS ${file})
endfunction()
