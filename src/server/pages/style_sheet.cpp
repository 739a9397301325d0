/*
 * Holds the built-in style sheet as one string compiled into the program and hands out a view of
 * it. DefaultStyleSheet drops the first character of kStyleSheet and copies nothing, so the view
 * stays valid for as long as the program runs. The sheet relies on the cascade: where two rules
 * have equal specificity, the later one wins, so the order of its blocks is part of its meaning.
 * An edit to a property in the first pass has no effect when the second pass sets the same
 * property for the same selector.
 */
#include "server/pages/style_sheet.h"

namespace server::pages {
namespace {

// The text must begin with a newline, since DefaultStyleSheet cuts one character unconditionally.
// Media queries add no specificity, so the narrow-screen block has to follow the plain rules: the
// second pass sets h1 back to 4.5em, and only the block after it brings 3.5em back at 768px and
// below. With the body at 18px, an h1 directly inside it is 81px, or 63px on a narrow screen.
// Sizes in em multiply when nested: a list item is 28.8px, and a link inside it 43.2px. Of two
// @keyframes with one name the last counts, so fadeInUp runs between opacity 0.7 and 1.
constexpr std::string_view kStyleSheet = R"css(
/* Basic settings */
body {
    font-family: 'Arial', sans-serif;
    font-size: 18px;
    line-height: 1.8;
    color: #fff;
    background: linear-gradient(45deg, #6e7dff, #00b5e2);
    margin: 0;
    padding: 0;
    text-align: center;
    display: flex;
    flex-direction: column;
    justify-content: center;
    align-items: center;
    min-height: 100vh;
    transition: all 0.3s ease-in-out;
}

/* Title style */
h1 {
    font-size: 4.5em;
    font-weight: bold;
    margin: 20px 0;
    color: #fff;
    text-shadow: 3px 3px 15px rgba(0, 0, 0, 0.4);
    animation: fadeInDown 1s ease-in-out;
}

h2 {
    font-size: 2.8em;
    font-weight: 500;
    margin: 15px 0;
    color: #f0f0f0;
    text-shadow: 2px 2px 8px rgba(0, 0, 0, 0.2);
    animation: fadeInUp 1s ease-in-out;
}

/* List style */
ul {
    list-style-type: none;
    padding: 0;
    margin: 50px 0;
    display: flex;
    flex-direction: column;
    align-items: center;
}

ul li {
    width: 80%;
    max-width: 600px;
    background: rgba(255, 255, 255, 0.15);
    border-radius: 20px;
    margin: 15px 0;
    padding: 25px;
    font-size: 1.6em;
    backdrop-filter: blur(10px);
    transition: transform 0.4s ease, box-shadow 0.4s ease;
    cursor: pointer;
}

ul li:hover {
    transform: translateY(-5px) scale(1.05);
    box-shadow: 0 10px 30px rgba(0, 0, 0, 0.4);
}

/* Link style */
a {
    color: #fff;
    text-decoration: none;
    font-weight: bold;
    font-size: 1.5em;
    padding: 12px 25px;
    border-radius: 12px;
    background: rgba(255, 255, 255, 0.15);
    display: inline-block;
    transition: background 0.3s ease, transform 0.3s ease;
}

a:hover {
    background: rgba(255, 255, 255, 0.25);
    transform: scale(1.1);
}

/* Paragraph style */
p {
    font-size: 1.5em;
    color: #e0e0e0;
    max-width: 800px;
    margin-top: 20px;
    text-align: center;
}

p.version {
    font-size: 1.3em;
    color: #f0f0f0;
    margin-top: 50px;
}

/* Button style */
button {
    background: rgba(255, 255, 255, 0.2);
    color: #fff;
    border: none;
    border-radius: 12px;
    cursor: pointer;
    transition: background 0.3s ease, transform 0.3s ease;
}

button:hover {
    background: rgba(255, 255, 255, 0.3);
    transform: scale(1.1);
}

/* Responsive optimisation */
@media (max-width: 768px) {
    h1 {
        font-size: 3.5em;
    }

    h2 {
        font-size: 2.2em;
    }

    ul li {
        width: 90%;
        font-size: 1.4em;
    }
}

/* Animation effects */

@keyframes fadeInDown {
    from {
        opacity: 0;
        transform: translateY(-20px);
    }
    to {
        opacity: 1;
        transform: translateY(0);
    }
}

@keyframes fadeInUp {
    from {
        opacity: 0;
        transform: translateY(20px);
    }
    to {
        opacity: 1;
        transform: translateY(0);
    }
}

/* Basic settings */
body {
    font-family: 'Arial', sans-serif;
    font-size: 18px;
    line-height: 1.8;
    color: #fff;
    background: linear-gradient(45deg, #6e7dff, #00b5e2);
    margin: 0;
    padding: 0;
    text-align: center;
    display: flex;
    flex-direction: column;
    justify-content: center;
    align-items: center;
    min-height: 100vh;
    transition: all 0.3s ease-in-out;
    animation: gradientShift 8s infinite alternate ease-in-out;
}

/* Title style */
h1 {
    font-size: 4.5em;
    font-weight: bold;
    margin: 20px 0;
    color: #fff;
    text-shadow: 3px 3px 15px rgba(0, 0, 0, 0.4);
    animation: bounce 3s infinite ease-in-out;
}

h2 {
    font-size: 2.8em;
    font-weight: 500;
    margin: 15px 0;
    color: #f0f0f0;
    text-shadow: 2px 2px 8px rgba(0, 0, 0, 0.2);
    animation: fadeInUp 2s infinite alternate ease-in-out;
}

/* List style */
ul {
    list-style-type: none;
    padding: 0;
    margin: 50px 0;
    display: flex;
    flex-direction: column;
    align-items: center;
}

ul li {
    width: 80%;
    max-width: 600px;
    background: rgba(255, 255, 255, 0.15);
    border-radius: 20px;
    margin: 15px 0;
    padding: 25px;
    font-size: 1.6em;
    backdrop-filter: blur(10px);
    transition: transform 0.4s ease, box-shadow 0.4s ease;
    cursor: pointer;
    animation: float 5s infinite alternate ease-in-out;
}

ul li:hover {
    transform: translateY(-5px) scale(1.05);
    box-shadow: 0 10px 30px rgba(0, 0, 0, 0.4);
}

/* Link style */
a {
    color: #fff;
    text-decoration: none;
    font-weight: bold;
    font-size: 1.5em;
    padding: 12px 25px;
    border-radius: 12px;
    background: rgba(255, 255, 255, 0.15);
    display: inline-block;
    transition: background 0.3s ease, transform 0.3s ease;
    animation: pulse 3s infinite ease-in-out;
}

a:hover {
    background: rgba(255, 255, 255, 0.25);
    transform: scale(1.1);
}

/* Paragraph style */
p {
    font-size: 1.5em;
    color: #e0e0e0;
    max-width: 800px;
    margin-top: 20px;
    text-align: center;
}

p.version {
    font-size: 1.3em;
    color: #f0f0f0;
    margin-top: 50px;
}

/* Button style */
button {
    background: rgba(255, 255, 255, 0.2);
    color: #fff;
    border: none;
    border-radius: 12px;
    cursor: pointer;
    transition: background 0.3s ease, transform 0.3s ease;
    animation: pulse 4s infinite ease-in-out;
}

button:hover {
    background: rgba(255, 255, 255, 0.3);
    transform: scale(1.1);
}

/* Responsive optimisation */
@media (max-width: 768px) {
    h1 {
        font-size: 3.5em;
    }

    h2 {
        font-size: 2.2em;
    }

    ul li {
        width: 90%;
        font-size: 1.4em;
    }
}

/* Animation effects */

@keyframes gradientShift {
    0% {
        background: linear-gradient(45deg, #6e7dff, #00b5e2);
    }
    100% {
        background: linear-gradient(45deg, #00b5e2, #6e7dff);
    }
}

@keyframes bounce {
    0%, 100% {
        transform: translateY(0);
    }
    50% {
        transform: translateY(-10px);
    }
}

@keyframes fadeInUp {
    0%, 100% {
        opacity: 0.7;
        transform: translateY(10px);
    }
    50% {
        opacity: 1;
        transform: translateY(0);
    }
}

@keyframes float {
    0% {
        transform: translateY(0);
    }
    100% {
        transform: translateY(-10px);
    }
}

@keyframes pulse {
    0%, 100% {
        transform: scale(1);
    }
    50% {
        transform: scale(1.05);
    }
}
)css";

}  // namespace

// The leading newline of the raw string only keeps the text readable here.
std::string_view DefaultStyleSheet() { return kStyleSheet.substr(1); }

}  // namespace server::pages
