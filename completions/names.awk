# The names recorded in the data file, read by one awk pass for the
# completions of bash, zsh and fish, which the build writes this program
# into (it holds no single quote, so that each shell can hold it in one).
#
# A name is every string followed by a colon (the name of a member, in any
# layout the program reads, CRLF and compact ones included), decoded, left
# out when it or its start holds a C0 control, DEL or a C1 control, raw or
# escaped, or a lone surrogate (which the program may pair). It runs under
# LC_ALL=C, so that every byte is one character in every awk.
#
# Variables (-v): shell, one of bash, zsh and fish; for zsh and fish, now,
# the time in seconds since the epoch (when not given, the one systime
# gives: newer mawks seed srand from more than the time of day), and
# columns and lines, the size of the terminal. ENVIRON["TICKTRACK_PREFIX"]
# is the text typed so far, which decides how much of the descriptions
# fits.
#
# Output:
#   bash: the names, one a line.
#   fish: each name, a tab and its description.
#   zsh:  a line saying how to show them (lines: one a line with its
#         description; columns: the described names in columns; names: the
#         names alone, in columns), the names, then, unless names, as many
#         lines showing them.
# A description is how long ago the stopwatch was started, in the units
# of the display (45s ago, 2h 14m ago, 3d ago), and, where that still
# fits, when, in the local time of the user (TZ), whatever offset the
# start was recorded in: at 14:02 for a start within a day, else at
# 2026-12-18 14:02.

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
  while ((i = index(s, "\\")) > 0) {
    out = out substr(s, 1, i - 1)
    c = substr(s, i + 1, 1)
    if (c == "\"" || c == "\\" || c == "/") {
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

# Days from 1970-01-01 to the date y-m-d of the proleptic Gregorian
# calendar.
function days(y, m, d,   era, yoe, doy) {
  y -= (m <= 2)
  era = int((y >= 0 ? y : y - 399) / 400)
  yoe = y - era * 400
  doy = int((153 * (m > 2 ? m - 3 : m + 9) + 2) / 5) + d - 1
  return era * 146097 + yoe * 365 + int(yoe / 4) - int(yoe / 100) + doy - 719468
}
# The instant an RFC 3339 start stands for, in whole seconds since the
# epoch, into when; false when v is not of that form.
function instant(v,   rest, sign) {
  if (v !~ /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9][Tt][0-9][0-9]:[0-9][0-9]:[0-9][0-9]/) return 0
  when = days(substr(v, 1, 4) + 0, substr(v, 6, 2) + 0, substr(v, 9, 2) + 0) * 86400 + \
         substr(v, 12, 2) * 3600 + substr(v, 15, 2) * 60 + substr(v, 18, 2)
  rest = substr(v, 20)
  if (substr(rest, 1, 1) == ".") sub(/^\.[0-9]+/, "", rest)
  if (rest == "Z" || rest == "z") return 1
  if (rest !~ /^[-+][0-9][0-9]:[0-9][0-9]$/) return 0
  sign = substr(rest, 1, 1) == "-" ? -1 : 1
  when -= sign * (substr(rest, 2, 2) * 3600 + substr(rest, 5, 2) * 60)
  return 1
}
# A span of seconds in the units of the display, the two largest that are not
# zero: 45s, 14m 9s, 2h 14m, 3d, 3d 4h.
function span(x,   d, h, m, s) {
  d = int(x / 86400)
  h = int(x % 86400 / 3600)
  m = int(x % 3600 / 60)
  s = x % 60
  if (d > 0) return d "d" (h > 0 ? " " h "h" : "")
  if (h > 0) return h "h" (m > 0 ? " " m "m" : "")
  if (m > 0) return m "m" (s > 0 ? " " s "s" : "")
  return s "s"
}
# How long ago v was; into dated, whether when holds its instant. null is
# the first instant of year 1, as the program reads it.
function describe(v) {
  dated = 0
  if (v == "null") v = "0001-01-01T00:00:00Z"
  if (!instant(v)) return "started " v
  dated = 1
  if (when > now) return "in " span(when - now)
  return span(now - when) " ago"
}
# When the start that describe last saw was, in local time (the time of
# day alone for a start within a day), or "". Asked only for the names
# that may be shown with it, as strftime costs more than all the rest.
function localAt() {
  if (!dated) return ""
  if (now - when < 86400 && when - now < 86400) return strftime("%H:%M", when)
  return strftime("%Y-%m-%d %H:%M", when)
}
# Characters in s, a UTF-8 text: its bytes less the continuation bytes.
function width(s) {
  return length(s) - gsub(/[\200-\277]/, "", s)
}
# The room for the listing: the rows below the command line, and columns.
function room() {
  rows = (lines > 4 ? lines : 24) - 3
  cols = columns > 0 ? columns : 80
}

BEGIN {
  if (now == "") now = systime()
  prefix = ENVIRON["TICKTRACK_PREFIX"]
  plen = length(prefix)
  room()
  # More names than fit in columns of the narrowest described name (a  --
  # in 1s): zsh shows them alone, and none needs describing for the layout.
  limit = shell == "zsh" ? rows * int((cols + 2) / 12) : -1
  # fish lays out the names itself: their widths matter only for the start
  # shown beside, one a row.
  measured = shell == "zsh" ? limit : rows
}
{
  while (match($0, /"[^"\\]*(\\.[^"\\]*)*"[ \t\r]*:/)) {
    s = substr($0, RSTART + 1, RLENGTH - 1)
    $0 = substr($0, RSTART + RLENGTH)
    sub(/"[ \t\r]*:$/, "", s)
    if (index(s, "\\")) s = decode(s)
    if (shell == "bash") {
      if (s !~ /[\001-\037\177]|\302[\200-\237]/) print s
      continue
    }
    # The value: one blank and a string, as the program writes it, at
    # little cost; any other layout through a pattern.
    v = ""
    if (substr($0, 1, 2) == " \"" && (e = index(substr($0, 3), "\"")) > 0) {
      v = substr($0, 3, e - 1)
    } else if (match($0, /^[ \t\r]*("[^"\\]*"|null)/)) {
      v = substr($0, RSTART, RLENGTH)
      sub(/^[ \t\r]*/, "", v)
      gsub(/"/, "", v)
    }
    if ((s v) ~ /[\001-\037\177]|\302[\200-\237]/) continue
    # fish: once more names start with what was typed than there are rows,
    # none is shown with its start, and the rest go out as they come.
    if (streaming) {
      print s "\t" describe(v)
      continue
    }
    if (shell == "fish" && matching == rows && substr(s, 1, plen) == prefix) {
      for (i = 1; i <= n; i++) print name[i] "\t" (i in desc ? desc[i] : describe(start[i]))
      print s "\t" describe(v)
      streaming = 1
      continue
    }
    name[++n] = s
    start[n] = v
    # The names offered for what was typed decide the layout.
    if (substr(s, 1, plen) == prefix && (++matching <= limit || limit < 0)) {
      desc[n] = describe(v)
      if (matching <= measured) {
        when_[n] = at = localAt()
        w = width(s) + width(desc[n])
        if (w > widest) widest = w
        if (w + length(at) + 4 > widest_at) widest_at = w + length(at) + 4
      }
    }
  }
}
END {
  if (shell == "bash") exit
  if (shell == "fish") {
    if (streaming) exit
    # fish shows "name  (description)" and fits the columns itself.
    with_at = matching <= rows && widest_at + 6 <= cols
    for (i = 1; i <= n; i++) {
      if (!(i in desc)) desc[i] = describe(start[i])
      else if (with_at && (i in when_) && when_[i] != "") desc[i] = desc[i] " at " when_[i]
      print name[i] "\t" desc[i]
    }
    exit
  }
  # zsh shows "name  -- description", one a line with compadd -l, else
  # in columns two blanks apart.
  if (matching <= rows && widest_at + 4 < cols) layout = "at"
  else if (matching <= rows && widest + 4 < cols) layout = "lines"
  else if ((c = int((cols + 2) / (widest + 6))) >= 2 && int((matching + c - 1) / c) <= rows)
    layout = "columns"
  else layout = "names"
  print (layout == "at" ? "lines" : layout)
  for (i = 1; i <= n; i++) print name[i]
  if (layout == "names") exit
  for (i = 1; i <= n; i++) {
    if (!(i in desc)) desc[i] = describe(start[i])
    else if (layout == "at" && when_[i] != "") desc[i] = desc[i] " at " when_[i]
    print name[i] "  -- " desc[i]
  }
}
