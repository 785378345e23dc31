export function squeezeCss(text: string): string;
export function squeezeCssTemplates(src: string): string;
