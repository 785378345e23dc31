// 200 rounds that each keep 1,000 functions (named in their scopes) and drop them at the next.
let s = 0;
for (let k = 0; k < 200; k++) {
  let fs = [];
  for (let i = 0; i < 1000; i++) {
    const f = () => i;
    fs = fs.push(f);
  }
  for (const f of fs) {
    s = s + f();
  }
}
print(s);
