# Writes OUTPUT, a C++ source defining varnel::httpapi::embeddedFiles() over
# FILES (paths relative to BASE, which are also the names the code uses), so
# the console is compiled into the program and never read from disk.
set(defs "")
set(entries "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${BASE}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND defs "const unsigned char kFile${index}[] = {${bytes}0};\n")
  string(APPEND entries
    "    {\"${name}\", {reinterpret_cast<const char*>(kFile${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from internal/httpapi/ui at build time.\n"
  "#include \"internal/httpapi/httpapi.hpp\"\n\n"
  "namespace varnel::httpapi {\n\nnamespace {\n\n${defs}\n"
  "const EmbeddedFile kFiles[] = {\n${entries}};\n\n}  // namespace\n\n"
  "std::span<const EmbeddedFile> embeddedFiles() { return kFiles; }\n\n"
  "}  // namespace varnel::httpapi\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
