# shellcheck shell=bash
# Reading a Debian changelog (packaging/debian/changelog), for the release
# command and the packaging script, which source this file.
#
#   changelog_entry FILE VERSION   prints the entry of VERSION, from its
#                                  heading to its trailer line; status 1
#                                  when there is none
#   changelog_notes                the text of an entry (on standard input)
#                                  without heading and trailer
#   changelog_notes_html           that text (on standard input) as HTML:
#                                  each "*" item of a list item, other text
#                                  paragraphs, every character escaped
#   changelog_date                 the date of an entry's trailer (entry on
#                                  standard input) as YYYY-MM-DD

changelog_entry() {
  awk -v v="$2" '
    /^[a-z0-9][a-z0-9.+-]* \(/ { inside = (index($0, "(" v ")") > 0); if (inside) found = 1 }
    inside { print }
    inside && /^ -- / { exit }
    END { if (!found) exit 1 }' "$1"
}

changelog_notes() {
  sed -e '1d' -e '/^ -- /,$d'
}

changelog_notes_html() {
  awk '
    function esc(t) { gsub(/&/, "\\&amp;", t); gsub(/</, "\\&lt;", t); gsub(/>/, "\\&gt;", t); return t }
    function flush() {
      if (text != "") { if (li) items = items "<li>" esc(text) "</li>"; else paras = paras "<p>" esc(text) "</p>" }
      text = ""
    }
    /^  \* / { flush(); li = 1; text = substr($0, 5); next }
    /^[[:space:]]*$/ { flush(); li = 0; next }
    { sub(/^[[:space:]]+/, ""); text = (text == "" ? $0 : text " " $0) }
    END { flush(); if (items != "") items = "<ul>" items "</ul>"; print paras items }'
}

changelog_date() {
  local when
  when="$(sed -n 's/^ -- .*>  //p')"
  [[ -n "$when" ]] && LC_ALL=C date -u -d "$when" +%F
}
