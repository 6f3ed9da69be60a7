# Writes the PEM bundles BUNDLES (a list) into the C++ source OUT as one string.
set(pem "")
foreach(bundle ${BUNDLES})
  file(READ "${bundle}" text)
  string(APPEND pem "${text}")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated at build time from ${BUNDLES}.\n#include \"util/root_certs.h\"\n\nnamespace util {\n\nstd::string_view root_certificates_pem() {\n    static constexpr char pem[] = R\"quillmere_pem(${pem})quillmere_pem\";\n    return {pem, sizeof pem - 1};\n}\n\n}  // namespace util\n")
file(RENAME "${OUT}.tmp" "${OUT}")
