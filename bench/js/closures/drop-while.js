// As drop-arrow.js as a while loop whose body declares the variable.
let s = 0;
let i = 0;
while (i < 1000000) {
  const j = i;
  const f = (x) => x + j;
  s = s + f(1);
  i++;
}
print(s);
