# fish completion for ticktrack: the command words, and the recorded names
# where a name is expected, each described (what a word does, when a
# stopwatch was started, as the data file holds it). fish escapes each name for where it goes, so it
# reads back as exactly the recorded name; a name holding a control
# character (C0 such as a newline or a tab, DEL, or C1) cannot be offered
# safely and is left out, in every locale.

# The names recorded in the data file, one a line, decoded, each with a tab
# and its start instant as the file holds it: every string followed by a
# colon (a member's name, in any layout the program reads, CRLF and compact
# ones included), left out when it or its start holds a C0 control, DEL or
# a C1 control, raw or escaped, or a lone surrogate (which the program may
# pair). One awk pass, so that thousands of names still answer a Tab at
# once.
set -g __ticktrack_awk '
    function hex4(h,   i, v) {
      v = 0
      for (i = 1; i <= 4; i++) v = v * 16 + index("0123456789abcdef", tolower(substr(h, i, 1))) - 1
      return v
    }
    function utf8(cp) {
      if (cp < 128) return sprintf("%c", cp)
      if (cp < 2048) return sprintf("%c%c", 192 + int(cp / 64), 128 + cp % 64)
      return sprintf("%c%c%c", 224 + int(cp / 4096), 128 + int(cp / 64) % 64, 128 + cp % 64)
    }
    function decode(s,   out, i, c, cp) {
      out = ""
      while ((i = index(s, "\\\\")) > 0) {
        out = out substr(s, 1, i - 1)
        c = substr(s, i + 1, 1)
        if (c == "\"" || c == "\\\\" || c == "/") {
          out = out c
          s = substr(s, i + 2)
        } else if (c == "u" && substr(s, i + 2, 4) ~ /^[0-9a-fA-F][0-9a-fA-F][0-9a-fA-F][0-9a-fA-F]$/) {
          cp = hex4(substr(s, i + 2, 4))
          if (cp < 32 || (cp >= 127 && cp < 160) || (cp >= 55296 && cp < 57344)) return "\001"
          out = out utf8(cp)
          s = substr(s, i + 6)
        } else {
          return "\001"
        }
      }
      return out s
    }
    {
      while (match($0, /"[^"\\\\]*(\\\\.[^"\\\\]*)*"[ \t\r]*:/)) {
        s = substr($0, RSTART + 1, RLENGTH - 1)
        $0 = substr($0, RSTART + RLENGTH)
        sub(/"[ \t\r]*:$/, "", s)
        if (index(s, "\\\\")) s = decode(s)
        # The value: one blank and a string, as the program writes it, at
        # little cost; any other layout through a pattern.
        v = ""
        if (substr($0, 1, 2) == " \"" && (e = index(substr($0, 3), "\"")) > 0) {
          v = substr($0, 3, e - 1)
        } else if (match($0, /^[ \t\r]*("[^"\\\\]*"|null)/)) {
          v = substr($0, RSTART, RLENGTH)
          sub(/^[ \t\r]*/, "", v)
          gsub(/"/, "", v)
        }
        if ((s v) !~ /[\001-\037\177]|\302[\200-\237]/)
          print s "\tstarted " v
      }
    }
'

function __ticktrack_names
    set -l home (getent passwd (id -u) 2>/dev/null | cut -d: -f6)
    test -n "$home"; or set home $HOME
    set -l file $home/.config/.stopwatches
    test -r $file; or return 0
    env LC_ALL=C awk $__ticktrack_awk $file 2>/dev/null
end

function __ticktrack_wants_name
    set -l words (commandline -opc)
    test (count $words) -eq 1; and return 0
    test (count $words) -eq 2; and contains -- $words[2] -c clear --clear
end

complete -c ticktrack -f
complete -c ticktrack -n 'test (count (commandline -opc)) -eq 1' -a '-t timer --timer' -d 'count down'
complete -c ticktrack -n 'test (count (commandline -opc)) -eq 1' -a '-c clear --clear' -d 'remove a stopwatch'
complete -c ticktrack -n 'test (count (commandline -opc)) -eq 1' -a '-h help --help' -d usage
complete -c ticktrack -n __ticktrack_wants_name -a '(__ticktrack_names)'
