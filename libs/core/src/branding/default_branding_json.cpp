/*
 * Holds the embedded branding as one JSON text, joined from adjacent string literals.
 * load_branding hands it to the source choice, and whatever text is chosen goes through
 * parse_branding. This text must therefore keep every required key with a string value, or loading
 * the embedded branding would fail.
 */
#include "ty/core/branding.hpp"

namespace ty::core {

// The view refers to a literal and stays valid for the whole run. Letters such as İ stand directly
// in it, so they must be compiled as UTF-8.
std::string_view default_branding_text() {
  // CR LF line ends, two-space indentation.
  return "{\r\n"
         "  \"appName\": \"Tessary\",\r\n"
         "  \"shortName\": \"Kavdo\",\r\n"
         "  \"viewerName\": \"Kavdo Viewer\",\r\n"
         "  \"company\": \"\",\r\n"
         "  \"clientWindowTitle\": \"Kavdo — İstemci\",\r\n"
         "  \"viewerWindowTitle\": \"Kavdo Viewer — Operatör\",\r\n"
         "  \"logoText\": \"TY\",\r\n"
         "  \"colors\": {\r\n"
         "    \"primary\": \"#168BFF\",\r\n"
         "    \"primaryHover\": \"#0F72DB\",\r\n"
         "    \"accent\": \"#00D9FF\",\r\n"
         "    \"success\": \"#2BE3A0\",\r\n"
         "    \"warning\": \"#FFB547\",\r\n"
         "    \"danger\": \"#FF4D6D\",\r\n"
         "    \"light\": {\r\n"
         "      \"bg\": \"#EEF3FB\",\r\n"
         "      \"surface\": \"#FFFFFF\",\r\n"
         "      \"surfaceAlt\": \"#E6EEFA\",\r\n"
         "      \"text\": \"#0B1736\",\r\n"
         "      \"muted\": \"#4E6285\",\r\n"
         "      \"border\": \"#C9D7EE\"\r\n"
         "    },\r\n"
         "    \"dark\": {\r\n"
         "      \"bg\": \"#050B1E\",\r\n"
         "      \"surface\": \"#0A1838\",\r\n"
         "      \"surfaceAlt\": \"#0D1F47\",\r\n"
         "      \"text\": \"#F2F7FF\",\r\n"
         "      \"muted\": \"#9DB3D6\",\r\n"
         "      \"border\": \"#1C3A73\"\r\n"
         "    }\r\n"
         "  }\r\n"
         "}\r\n";
}

}  // namespace ty::core
