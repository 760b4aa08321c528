#pragma once
// The page's files, built into the program from alpaca/web/assets/.

namespace alpaca::web::assets {
extern const char* const kIndexHtml;
extern const char* const kAppCss;
extern const char* const kAppJs;
extern const char* const kIconSvg;
}  // namespace alpaca::web::assets
