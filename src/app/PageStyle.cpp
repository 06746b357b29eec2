/*
 * Keeps the style sheet of the generated pages as one constant string, joined by the compiler from
 * adjacent literals. The text of IconFont.inc lands in the middle of the font's data URL, so it
 * must expand to string literals alone. h_page and h_pageAround insert the sheet as an argument,
 * hence a dollar sign in it would not be taken for a placeholder. Nothing escapes it either: it
 * stands inside a style element, which its text must not close. The doubled backslashes reach the
 * browser as single ones, where CSS reads \e602\00a0 as the icon followed by a no-break space.
 */
#include "app/PageStyle.h"

namespace dorvale {
namespace {

// One rule per line; later rules override earlier ones, so the order matters.
// clang-format off
constexpr std::string_view sheet =
    // The icon font: U+E600 document, U+E601 folder, U+E602 back arrow.
    "@font-face{font-family:'entypo';src:url(data:application/font-woff;charset=utf-8;base64,"
#include "app/IconFont.inc"
    ") format('woff');font-weight:normal;font-style:normal}\n"
    ".entypo{font-family:'entypo';speak:none;font-style:normal;font-weight:200;"
    "font-variant:normal;text-transform:none;vertical-align:baseline;padding:3px;line-height:1;"
    "-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale}\n"
    ".i-back:before{content:\"\\e602\\00a0\"}\n"
    ".i-file:before{content:\"\\e600\\00a0\"}\n"
    ".i-folder:before{content:\"\\e601\\00a0\"}\n"
    "html{font-family:sans-serif;-ms-text-size-adjust:100%;-webkit-text-size-adjust:100%}\n"
    "body{margin:0}\n"
    "a{font:15px \"Source Sans Pro\",\"Calibri\",\"Helvetica\",\"Arial\",\"Freesans\",\"Clean\","
    "sans-serif;background:transparent}\n"
    "a:focus{outline:thin dotted}\n"
    "a:active,a:hover{outline:0}\n"
    "h1{font-size:2em;margin:0.67em 0}\n"
    "b,strong{font-weight:bold}\n"
    "hr{-moz-box-sizing:content-box;box-sizing:content-box;height:0}\n"
    "code,pre{font-family:monospace;font-size:1em}\n"
    "pre{white-space:pre-wrap}\n"
    "q{quotes:\"\\201C\" \"\\201D\" \"\\2018\" \"\\2019\"}\n"
    "small{font-size:80%}\n"
    "table{border-collapse:collapse;border-spacing:0}\n"
    "body{background-color:#fff;margin:0 auto;height:100%;zoom:1;letter-spacing:normal;"
    "word-spacing:normal;color:#333333;font:15px \"Source Sans Pro\",\"Calibri\",\"Helvetica\","
    "\"Arial\",\"Freesans\",\"Clean\",sans-serif;line-height:1.4;"
    "-webkit-font-smoothing:antialiased;width:960px}\n"
    "@media screen and (max-width:659px){body{width:100%}}\n"
    "@media screen and (min-width:660px){body{width:660px}}\n"
    "#main,#footer,#header{width:94%;margin:auto}\n"
    "#footer{border-top:1px solid #dddddd;text-align:center;font-size:75%}\n"
    "#footer p{line-height:0.6em}\n"
    "ul,ol{padding-left:30px}\n"
    "li p{margin:0 auto}\n"
    "li{list-style-type:none}\n"
    "dl dd{margin:0 0 0 32%;padding:0 0 0.2em 0}\n"
    "h1,h2,h3,h4,h5,h6{color:#111111;border-bottom:1px solid #dddddd}\n"
    "h1{text-align:center}\n"
    "pre{-moz-background-clip:padding;-webkit-background-clip:padding-box;"
    "background-clip:padding-box;-webkit-border-radius:3px;-moz-border-radius:3px;"
    "border-radius:3px;margin:10px auto;padding:2px 4px 0 4px;"
    "box-shadow:0 1px 3px rgba(0, 0, 0, 0.1);text-shadow:0 1px 0 rgba(255, 255, 255, 0.8);"
    "color:#333333;background-color:#f8f8f8;border:1px solid #cccccc;margin:auto;"
    "font-family:\"Source Code Pro\",\"Monaco\",\"DejaVu Sans Mono\",\"Courier New\",monospace;"
    "padding:0}\n"
    "pre a{color:#264c72}\n"
    "pre p{margin:0 auto}\n"
    "pre code{box-shadow:none;background:#f8f8f8;padding:0px 2px 0 2px;border:none}\n"
    "@media screen and (max-width:639px){.responsive{width:100%;overflow-y:hidden;"
    "overflow-x:auto;-webkit-overflow-scrolling:touch}.responsive td{white-space:nowrap}}\n"
    "table{border-collapse:collapse;margin:15px auto;border-spacing:0;empty-cells:show}\n"
    "table thead{background:#f8f8f8;color:#222;text-align:left;vertical-align:bottom}\n"
    "table td,table th{background-color:transparent;border:1px solid #999999;"
    "font-size:inherit;margin:0;overflow:visible;padding:6px 12px}\n"
    "hr{border:0;height:1px;"
    "background-image:-webkit-linear-gradient(left,rgba(99, 99, 99, 0),rgba(99, 99, 99, 0.75),"
    "rgba(99, 99, 99, 0));"
    "background-image:-moz-linear-gradient(left,rgba(99, 99, 99, 0),rgba(99, 99, 99, 0.75),"
    "rgba(99, 99, 99, 0));"
    "background-image:-ms-linear-gradient(left,rgba(99, 99, 99, 0),rgba(99, 99, 99, 0.75),"
    "rgba(99, 99, 99, 0));"
    "background-image:-o-linear-gradient(left,rgba(99, 99, 99, 0),rgba(99, 99, 99, 0.75),"
    "rgba(99, 99, 99, 0))}\n"
    ".center{margin:auto;text-align:center}\n"
    "a,a:visited{color:#4183c4;text-decoration:none}\n"
    "a:hover,a:visited:hover{text-decoration:underline}\n";
// clang-format on

}  // namespace

// The body width shows how the rules of the sheet stack: 960px is set first, then the two media
// rules replace it on screens. A window 500px wide gets 100%, and #main takes 94% of that, 470px;
// a window 1200px wide gets 660px, so #main is 620.4px. With the media rules above that body rule,
// 960px would win on screens too, since a media query adds no weight of its own.
std::string_view pageStyle() {
  // The view refers to static storage, so it stays valid for the whole run. Its bytes are copied
  // into each page that h_page fills, so a longer sheet makes the stored error pages longer too.
  return sheet;
}

}  // namespace dorvale
