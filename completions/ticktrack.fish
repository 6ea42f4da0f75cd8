# fish completion for ticktrack: the command words, and the recorded names
# where a name is expected. fish escapes each name for where it goes, so it
# reads back as exactly the recorded name; a name holding a control
# character (a newline, a tab) cannot be offered safely and is left out.

# Decodes the body of a JSON string; fails for a name holding a control
# character, or an escape it cannot decode exactly.
function __ticktrack_decode --argument-names raw
    set -l out ''
    while string match -qr '^(?<head>[^\\\\]*)\\\\(?<code>u[0-9a-fA-F]{4}|.)(?<rest>.*)$' -- $raw
        set out "$out$head"
        set raw $rest
        switch $code
            case '"' '\\' /
                set out "$out$code"
            case 'u*'
                # A code point of the basic plane; a surrogate half is left
                # to the program, which may pair it.
                set -l cp (math "0x"(string sub -s 2 -- $code))
                if test $cp -lt 32 -o $cp -eq 127
                    or test $cp -ge 55296 -a $cp -le 57343
                    return 1
                end
                set -l hex (printf '%04x' $cp)
                set out "$out"(printf "\\u$hex")
            case '*' # \b \f \n \r \t
                return 1
        end
    end
    set out "$out$raw"
    string match -qr '[\x00-\x1f\x7f]' -- $out; and return 1
    printf '%s\n' $out
end

# The names recorded in the data file, decoded from its fixed layout (one
# '  "name": "timestamp",' member a line); none when the file is missing or
# not in that layout.
function __ticktrack_names
    set -l home (getent passwd (id -u) 2>/dev/null | cut -d: -f6)
    test -n "$home"; or set home $HOME
    set -l file $home/.config/.stopwatches
    test -r $file; or return 0
    for raw in (string match -r -g '^  "((?:[^"\\\\]|\\\\.)*)": "[^"\\\\]*",?$' <$file)
        __ticktrack_decode $raw
    end
end

function __ticktrack_wants_name
    set -l words (commandline -opc)
    test (count $words) -eq 1; and return 0
    test (count $words) -eq 2; and contains -- $words[2] -c clear --clear
end

complete -c ticktrack -f
complete -c ticktrack -n 'test (count (commandline -opc)) -eq 1' -a '-h -c -t help clear timer --help --clear --timer'
complete -c ticktrack -n __ticktrack_wants_name -a '(__ticktrack_names)'
