// One encode with sharp (prebuilt libvips): node sharp.mjs IN OUT FORMAT QUALITY
// Prints the time of the encode itself in milliseconds (module loading excluded).
import sharp from 'sharp';

const [input, output, format, q] = process.argv.slice(2);
const quality = Number(q);
sharp.concurrency(1);
const start = performance.now();
let img = sharp(input, { animated: format === 'gif' || format === 'webp', limitInputPixels: false }).rotate();
switch (format) {
  case 'jpeg': img = img.flatten({ background: '#ffffff' }).jpeg({ quality, mozjpeg: true }); break;
  case 'png': img = img.png({ palette: true, quality, compressionLevel: 9, effort: 7 }); break;
  case 'gif': img = img.gif({ effort: 7 }); break;
  case 'webp': img = img.webp({ quality, effort: 4 }); break;
  case 'tiff': img = img.tiff({ compression: 'deflate', predictor: 'horizontal' }); break;
  default: throw new Error(`unknown format ${format}`);
}
await img.toFile(output);
console.log(`${(performance.now() - start).toFixed(1)} ms`);
