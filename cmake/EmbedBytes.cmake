# Shared by the embedding scripts (cmake -P): a file's bytes as a C++ array,
# and a generated source written only when its text changed, so that a
# rebuild leaves an unchanged source and its object alone.

# Sets `out` to the definition of `constexpr std::array<unsigned char, N> name`
# holding the bytes of `path`, 24 to a line.
function(embed_byte_array name path out)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n  " bytes "${bytes}")
  set(${out} "constexpr std::array<unsigned char, ${size}> ${name}{\n  ${bytes}\n};\n\n" PARENT_SCOPE)
endfunction()

# Writes `body` to `output` unless the file holds it already.
function(embed_write output body)
  file(WRITE "${output}.tmp" "${body}")
  file(COPY_FILE "${output}.tmp" "${output}" ONLY_IF_DIFFERENT)
  file(REMOVE "${output}.tmp")
endfunction()
