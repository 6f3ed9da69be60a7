# Writes the PEM bundle BUNDLE into the C++ source OUT as one string.
file(READ "${BUNDLE}" pem)
file(WRITE "${OUT}.tmp" "// Generated at build time from ${BUNDLE}.\n#include \"util/root_certs.h\"\n\nnamespace util {\n\nstd::string_view root_certificates_pem() {\n    static constexpr char pem[] = R\"quillmere_pem(${pem})quillmere_pem\";\n    return {pem, sizeof pem - 1};\n}\n\n}  // namespace util\n")
file(RENAME "${OUT}.tmp" "${OUT}")
