# Numbers and decimals (a decimal point not followed by a digit backtracks to
# the number), names, attributes @key or @key=value with the key and the value
# in memory cells, quoted strings with their body in a cell, arrows and
# minus signs, blanks, the end of input.
NUM     [0-9]+
DECIMAL [0-9]+\.[0-9]+
NAME    [a-z][a-z0-9]*
ATTR    @(?P<key>[a-z]+)(?:=(?P<value>[0-9]+))?
STRING  "(?P<body>[^"]*)"
ARROW   ->
MINUS   -
BLANK   [ \n]+
EOF     eof
