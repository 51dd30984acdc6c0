# Turns a file into a C++ source that defines `extern const std::string_view SYMBOL`.
# The bytes are written as a hex array, so any content (HTML, PEM) survives unchanged.
set(TARVO_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(tarvo_embed out_var input symbol)
  get_filename_component(base ${input} NAME_WE)
  set(output ${CMAKE_BINARY_DIR}/embedded/${base}_${out_var}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
            -P ${TARVO_EMBED_SCRIPT}
    DEPENDS ${input} ${TARVO_EMBED_SCRIPT}
    COMMENT "Embedding ${input}"
    VERBATIM)
  set(${out_var} ${output} PARENT_SCOPE)
endfunction()

# The public roots that outbound HTTPS trusts are Debian's Mozilla bundle as it was
# at build time; the system store is never read at run time.
function(tarvo_embed_ca_bundle out_var)
  set(bundle /etc/ssl/certs/ca-certificates.crt)
  if(NOT EXISTS ${bundle})
    message(FATAL_ERROR "${bundle} not found: install the ca-certificates package")
  endif()
  tarvo_embed(generated ${bundle} tarvo::assets::ca_bundle)
  set(${out_var} ${generated} PARENT_SCOPE)
endfunction()
