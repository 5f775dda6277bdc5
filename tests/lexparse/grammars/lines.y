/* Lines of sums; a line with a syntax error is skipped up to its newline by
   the error rule, and parsing goes on with the next line. */
/* const-tokens: EOF PLUS NEWLINE */
/* block-tokens: NUM */
%token NUM PLUS NEWLINE
%start top
%%
top: lines ;
lines: /* empty */
     | lines line
     ;
line: expr NEWLINE
    | error NEWLINE
    ;
expr: NUM
    | expr PLUS NUM
    ;
%%
