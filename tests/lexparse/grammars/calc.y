/* Arithmetic with precedence: + and - below * and /, all left-associative,
   unary minus above them all. */
/* const-tokens: EOF PLUS MINUS TIMES DIV LPAREN RPAREN */
/* block-tokens: NUM IDENT FLOAT */
%token NUM IDENT FLOAT PLUS MINUS TIMES DIV LPAREN RPAREN
%left PLUS MINUS
%left TIMES DIV
%right UMINUS
%start top
%%
top: expr ;
expr: NUM
    | IDENT
    | FLOAT
    | expr PLUS expr
    | expr MINUS expr
    | expr TIMES expr
    | expr DIV expr
    | MINUS expr %prec UMINUS
    | LPAREN expr RPAREN
    ;
%%
